"""kivra test-automation framework: the packages its reporting layer uses."""
