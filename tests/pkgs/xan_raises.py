"""Fails while it is imported."""
raise ValueError("xan_raises refuses to load")
