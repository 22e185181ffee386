// Placeholder; replaced by the shared test harness.
