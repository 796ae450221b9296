# SPDX-License-Identifier: MIT
"""Build hook: record where the library was installed.

With ZORVANE_PREFIX set while pip builds the package (the prefix the
library was installed under, as with cmake --install --prefix), the
package gets a zorvane/_installed.py naming that prefix's library
directories, which it searches after ZORVANE_LIBRARY and its own directory.
ZORVANE_LIBDIR names the library directory itself instead.
"""

import os
import sysconfig

from setuptools import setup
from setuptools.command.build_py import build_py


def library_dirs():
    libdir = os.environ.get("ZORVANE_LIBDIR", "")
    if libdir:
        return [os.path.abspath(libdir)]
    prefix = os.environ.get("ZORVANE_PREFIX", "")
    if not prefix:
        return []
    prefix = os.path.abspath(prefix)
    dirs = []
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        dirs.append(os.path.join(prefix, "lib", multiarch))
    dirs += [os.path.join(prefix, "lib64"), os.path.join(prefix, "lib")]
    return dirs


class BuildWithRecord(build_py):
    def run(self):
        super().run()
        dirs = library_dirs()
        record = os.path.join(self.build_lib, "zorvane", "_installed.py")
        if dirs:
            with open(record, "w", encoding="utf-8") as out:
                out.write("# Written when the package was built: where the library was installed.\n")
                out.write(f"PREFIX = {os.environ.get('ZORVANE_PREFIX', '')!r}\n")
                out.write(f"LIBRARY_DIRS = {tuple(dirs)!r}\n")
        elif os.path.exists(record):
            os.remove(record)


setup(cmdclass={"build_py": BuildWithRecord})
