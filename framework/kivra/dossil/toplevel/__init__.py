"""Top level of the legacy report builder."""
