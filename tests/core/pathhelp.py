"""A path object of the user's own, for the tests of configuration paths."""


class FsPath:
    """Any os.PathLike that is not a pathlib path."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path
