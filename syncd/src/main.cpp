// sarvo-syncd: the background service's entry.
int main() { return 0; }
