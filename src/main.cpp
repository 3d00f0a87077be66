// placeholder: the command loop and the cli group
int main() { return 0; }
