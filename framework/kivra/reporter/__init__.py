"""The result-reporting layer of kivra.

The native modules (campaign, chronicle, commands, linktune) are installed
into this package by their own distribution; the results-document checker
lives here in ``schema``.
"""
