"""The installed distribution's version, read only when asked for: importlib.metadata takes a
tenth of `import ludra_chains`."""


def installed_version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("ludra")  # installed by the ludra distribution
    except PackageNotFoundError:
        return "unknown"
