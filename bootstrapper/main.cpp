#include "qvI18N.h"
#include "qvLog2.h"

int main(int argc, char** argv) {
    qvLog2::setup(argc, argv);
    qvI18N::activate_locale();
    qvLog2::set_string_encoding();
    return 0;
}
