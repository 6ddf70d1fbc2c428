# The platform wheel of scripts/package: the orvousb package with liborvousb beside its
# modules (pyproject.toml's package data takes it). The library is called through
# ctypes, so any Python 3 on x86-64 Linux can load it: py3-none-linux_x86_64.
from setuptools import Distribution, setup
from wheel.bdist_wheel import bdist_wheel


class WithNativeLibrary(Distribution):
    def has_ext_modules(self) -> bool:
        return True  # the library: platform files, installed to platlib


class PlatformWheel(bdist_wheel):
    def get_tag(self) -> tuple[str, str, str]:
        return "py3", "none", "linux_x86_64"


setup(distclass=WithNativeLibrary, cmdclass={"bdist_wheel": PlatformWheel})
