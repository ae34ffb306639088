#include <cstdio>

int main() {
    std::puts("tandrel 0.2.0");
    return 0;
}
