"""Sparse direct solvers, factorizations and fill-reducing orderings for SciPy sparse arrays.

Each library lives in its own submodule (``morlax.amd``, ``morlax.klu``, ...);
import the one you need. Importing the package alone loads none of them, so a
module that is not built does not keep the others from working.
"""

__version__ = "0.1.0"
