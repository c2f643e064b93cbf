// Placeholder until the os layer lands.
