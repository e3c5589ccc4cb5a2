// Builds the precompiled header (pch.h); nothing of its own.
