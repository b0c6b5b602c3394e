// Placeholder until the program's own issue lands.
int main() { return 0; }
