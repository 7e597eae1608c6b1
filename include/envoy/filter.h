/* envoy/filter.h: the contract of a shared-library message filter for envoyd.
 *
 * A service map entry may name an input filter, which rewrites each SOAP request before envoyd
 * posts it, and an output filter, which rewrites each SOAP response before envoyd mails it back.
 * A filter is registered in envoy's settings store under HKEY_CLASSES_ROOT\<ProgID>, by one of
 * two string values:
 *
 *   InprocServer   the absolute path of a shared library that exports the entry point below;
 *   LocalServer    the absolute path of an executable (see docs/filters.md for that kind).
 *
 * For every message, envoyd starts a small process of its own (envoy-filter-host), which loads
 * the library (dlopen), looks up the entry point, calls it once and ends: nothing of a filter
 * survives from one message to the next.
 * Several sessions of envoyd run their filters on their own threads at the same time, so the
 * entry point must be safe to call from several threads at once.
 *
 * The entry point receives the message as UTF-16 code units in the machine's byte order:
 * characters above U+FFFF arrive as surrogate pairs, there is no byte-order mark, and the text
 * has been converted from the charset its mail declared. It answers the new text, in the same
 * form, by calling set_result; envoyd copies the units before set_result returns, so the filter
 * may pass a buffer of its own (on the stack, or one it frees afterwards). Calling set_result
 * again replaces the earlier answer.
 *
 * The call succeeds when the entry point returns 0 after calling set_result with a well-formed
 * text (every surrogate in a pair); the message then becomes that text (as UTF-8). Any other
 * outcome fails the filter step, the message is left as it was, and the sender receives
 * envoyd's error reply for a failed filter.
 *
 * A crash of the library ends only that process, and a call that has not returned within the
 * filter's time limit (TimeLimit, as for an executable filter) has it killed: either fails the
 * filter step. What the library writes to standard output goes to envoyd's standard error.
 *
 * Build a filter with:  cc -shared -fPIC -o myfilter.so myfilter.c
 */
#ifndef ENVOY_FILTER_H_
#define ENVOY_FILTER_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The name under which envoyd looks up the entry point. */
#define ENVOY_FILTER_ENTRY_POINT "EnvoyOnProcessMsg"

/* Hands the filter's answer (count units at units) to envoyd, which copies it. Returns 0. */
typedef int (*EnvoyFilterSetResult)(void* context, const uint16_t* units, size_t count);

/* The entry point.
 *   message       the message text: count UTF-16 units, followed by one zero unit that is not
 *                 part of the text (so message[count] == 0); valid for the duration of the call;
 *   count         the number of units of the text;
 *   is_input_msg  1 when called as the input filter (a request), 0 as the output filter (a
 *                 response);
 *   set_result    the answer callback, with context as its first argument;
 * Returns 0 for success; any other value fails the filter step. */
typedef int (*EnvoyOnProcessMsgFunction)(const uint16_t* message, size_t count, int is_input_msg,
                                         EnvoyFilterSetResult set_result, void* context);

int EnvoyOnProcessMsg(const uint16_t* message, size_t count, int is_input_msg,
                      EnvoyFilterSetResult set_result, void* context);

#ifdef __cplusplus
}
#endif

#endif /* ENVOY_FILTER_H_ */
