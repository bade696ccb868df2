#include <cstdio>

int main() {
    std::puts("korvax-quord 4.1.0");
    return 0;
}
