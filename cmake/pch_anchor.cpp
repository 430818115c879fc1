// The target that owns the precompiled headers the others reuse.
