# The module is imported from the build tree: `make test` puts it on PYTHONPATH.
import pytest

import zorvanedb  # noqa: F401
from zorvanedb import ZorvaneDB


@pytest.fixture
def path(tmp_path):
    """Where a test's database lives: a fresh temporary directory."""
    return str(tmp_path / "db.zdb")


@pytest.fixture
def open_db(path):
    """Opens ZorvaneDB handles on `path` with the given options; each one is
    closed after the test (closing twice is harmless)."""
    handles = []

    def open_(**options):
        handle = ZorvaneDB(path, **options)
        handles.append(handle)
        return handle

    yield open_
    for handle in handles:
        handle.close()


@pytest.fixture
def db(open_db):
    """An empty read-write database of dimension 2; a module may override it
    (requesting `db` again) to add its own nodes."""
    return open_db(dim=2)
