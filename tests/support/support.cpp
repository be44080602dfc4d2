// Test support library (synthetic frames with known truth and fixture writers).
