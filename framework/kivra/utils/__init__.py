"""Small helpers shared across the framework."""
