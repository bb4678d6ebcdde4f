// fontconfig keeps its configuration until the process ends; the leak
// checker would report it after every run of the widget tests.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
