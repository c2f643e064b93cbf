// Placeholder until the exported API lands.
