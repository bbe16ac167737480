// Keeps the fakes library non-empty while no fake has a source file.
