// Compiled only to build the precompiled header that the project's targets reuse.
