// placeholder until the library is built
extern "C" __attribute__((visibility("default"))) int tarvex_placeholder_morvat() { return 0; }
