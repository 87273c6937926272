/* Running a program without a shell: for callers whose words must reach it as they are. */
#ifndef SWD_EXEC_H
#define SWD_EXEC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the program argv[0] with the words of argv (NULL-terminated), no shell between. A name
 * without '/' is looked up on the PATH the shell seam's commands get (the sim target's <root>/bin
 * first; refused with ENOENT without a root, as they are). The shell observer sees the words
 * joined by blanks. Returns the program's exit code (0..255), or -1 with errno when it could not
 * be run (ENOENT: not found), or ECANCELED when it was killed by a signal. */
int swd_exec(const char *const argv[]);

#ifdef __cplusplus
}
#endif
#endif
