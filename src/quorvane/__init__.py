"""quorvane: image processing with a native core."""
