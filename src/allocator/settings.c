/* The allocator's settings, which jemalloc reads as each program starts. Dirty pages go back to the system on
 * jemalloc's own thread rather than on the thread that freed them: otherwise a session thread that ends after a
 * copy of many files spends about 10 ms returning its pages before it can be joined. */
const char* malloc_conf = "background_thread:true";
