#pragma once

// kestrova-cmd --download SPEC-JSON MODELS-FOLDER [--cancel-after-bytes N]: runs the model
// downloader with the HTTP client (proxy variables included) for the model SPEC-JSON describes,
// {"id": text, "files": [{"url", "name", "sha256", "size"}]}, into MODELS-FOLDER. Prints
// {"progress": {"doneBytes", "totalBytes"}} per report, then {"ok": null} or {"error": {…}}.
// 0 after the last line, 2 on a bad command line.
int run_download_mode(int argc, char** argv);
