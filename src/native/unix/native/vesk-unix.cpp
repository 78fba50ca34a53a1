#include "arguments.h"
#include "debug.h"
#include "help.h"
#include "home.h"

int main(int argc, char **argv) {
    std::optional<arg_data> args = arguments(argc, argv);
    if (!args) return 1;
    std::optional<home_data> data = home(args->home ? args->home->c_str() : nullptr);
    if (!data) return 1;
    if (args->help) {
        help(*data);
        return 0;
    }
    log_error("Running services is not built yet");
    return 1;
}
