#pragma once

// kestrova-cmd --import FOLDER SOURCE [--cancel-after N]: runs the import engine on FOLDER and
// prints one JSON line per progress call, then the result or the error. 0 on a result, 1 on an
// error, 2 on a bad command line.
int run_import_mode(int argc, char** argv);
