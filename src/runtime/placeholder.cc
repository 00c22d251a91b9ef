namespace zelto::runtime { int placeholder() { return 1; } }
