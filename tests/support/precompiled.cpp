// The test code's precompiled header is made from this target.
