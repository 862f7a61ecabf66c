"""A first look at ZorvaneDB.

This grows with the system; for now it shows what the module offers at import.
"""

import zorvanedb


def main() -> None:
    # Nothing is logged until a program asks for it; ZORVANEDB_LOG chooses
    # the levels ("debug", "zorvanedb::storage=debug,info", ...).
    zorvanedb.init_logger()

    print("zorvanedb exports:")
    for name in zorvanedb.__all__:
        print(f"  {name}")

    print("\nexceptions a database call can raise:")
    for name in zorvanedb.__all__[:5]:
        exc = getattr(zorvanedb, name)
        print(f"  {exc.__module__}.{exc.__name__} (a {exc.__mro__[1].__name__})")
    print("  ValueError for invalid input, RuntimeError for other database failures")


if __name__ == "__main__":
    main()
