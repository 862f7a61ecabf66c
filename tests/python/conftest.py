# The module is imported from the build tree: `make test` puts it on PYTHONPATH.
import zorvanedb  # noqa: F401
