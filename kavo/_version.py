# The one place the package version is written; the packaging metadata
# (pyproject.toml) reads it from here without importing the package.
__version__ = "0.1.0"
