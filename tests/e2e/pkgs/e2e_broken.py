"""Fails while it is imported."""
raise RuntimeError("e2e_broken cannot load")
