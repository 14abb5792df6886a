/* Vetrin: checks URLs against the two hashed Safe Browsing lists kept in gsb/ beside the
 * host's executable. Every result is one byte: 1 true, 0 false. No export throws, logs,
 * starts threads or takes locks.
 *
 * Calls from several threads: Vetrin_LoadData and Vetrin_CheckUrl must not overlap one
 * another (two calls of Vetrin_CheckUrl included, and two of Vetrin_LoadData); Vetrin_Update
 * must not overlap itself. Vetrin_Update may overlap everything else: a host may check URLs
 * on one thread while the lists update on another.
 *
 * Loading a list makes the user's default locale (LANG, LC_*) the process's global C and C++
 * locale; the host shares it. */
#ifndef VETRIN_VETRIN_H_
#define VETRIN_VETRIN_H_

#if defined(_WIN32)
#define VETRIN_EXPORT __declspec(dllexport)
#else
#define VETRIN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Loads both lists from gsb/black.dat and gsb/malware.dat when their files are newer than
 *  what is loaded. Returns 0, loading nothing, when either file is missing; 1 otherwise. */
VETRIN_EXPORT unsigned char Vetrin_LoadData(void);

/** Returns 1 when one of the URL's lookup expressions is on either list; 0 otherwise, also for
 *  a null URL, a URL that is not "http://" and when no list has data. Loads a list on demand
 *  while its slot holds no hashes. */
VETRIN_EXPORT unsigned char Vetrin_CheckUrl(const char* url);

/** Asks the list service for changes to both lists and rewrites their data files. Leaves the
 *  lists that Vetrin_CheckUrl reads unchanged until the next Vetrin_LoadData. */
VETRIN_EXPORT void Vetrin_Update(void);

#ifdef __cplusplus
}
#endif

#endif /* VETRIN_VETRIN_H_ */
