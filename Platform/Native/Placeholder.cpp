// Placeholder until the simulated chip lands.
