/*
 * Starts the application and returns run's result as exit status.
 */
#include "src/run.hpp"

int main() {
    return qor::app::run();
}
