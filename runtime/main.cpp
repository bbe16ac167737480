#include "runtime/lifecycle.hpp"

int main() {
    zt::start_program();
}
