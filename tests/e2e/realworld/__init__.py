"""Shared pieces of the e2e_realworld_* checks: files made and read by tools
that none of us wrote (libtiff's command-line tools, tifffile, PIL), so that
our programs are held to what the rest of the world writes and accepts."""
