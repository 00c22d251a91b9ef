int main() { return 0; }  // anchors the precompiled header for executables
