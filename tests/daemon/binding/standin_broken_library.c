/* A stand-in build that cannot be loaded with RTLD_NOW: it needs a symbol
 * that nothing provides. */
#define STANDIN_EXPORT __attribute__((visibility("default")))

extern int tarvex_standin_symbol_nobody_defines(void);

STANDIN_EXPORT int KibVeskStop(void) { return tarvex_standin_symbol_nobody_defines(); }
