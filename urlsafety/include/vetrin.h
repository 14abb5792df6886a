/* SPDX-License-Identifier: Apache-2.0 */
/* Vetrin: checks URLs against the two hashed Safe Browsing lists kept in the data folder:
 * gsb/ beside the host's executable, unless the environment variable VETRIN_DATA_FOLDER (or
 * the build's setting of that name) names another. Every result is one byte: 1 true, 0 false.
 * No export throws, starts threads or takes locks; only Vetrin_Update writes a log, and only
 * when the environment variable VETRIN_DIAGNOSTIC_LOG names one.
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

/** Loads both lists from black.dat and malware.dat of the data folder when their files are
 *  newer than what is loaded. Returns 0, loading nothing, when either file is missing; 1 otherwise. */
VETRIN_EXPORT unsigned char Vetrin_LoadData(void);

/** Returns 1 when one of the URL's lookup expressions is on either list; 0 otherwise, also for
 *  a null URL, a URL that is not "http://" and when no list has data. Loads a list on demand
 *  while its slot holds no hashes. */
VETRIN_EXPORT unsigned char Vetrin_CheckUrl(const char* url);

/** Asks the list service for changes to both lists and rewrites their data files; a list whose
 *  data file could not be replaced is skipped without a request. Leaves the lists that
 *  Vetrin_CheckUrl reads unchanged until the next Vetrin_LoadData. */
VETRIN_EXPORT void Vetrin_Update(void);

#ifdef __cplusplus
}
#endif

#endif /* VETRIN_VETRIN_H_ */
