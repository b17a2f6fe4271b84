// tessalume: registers the solvers and hands over to the command line.
#include <cstdio>

int main() {
    std::puts("tessalume");
    return 0;
}
