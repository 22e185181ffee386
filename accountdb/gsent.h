// The gshadow line codec and the seven exported gshadow functions. These
// have C linkage and the C library's signatures; the tarnix executable
// exports them as dynamic symbols.
#ifndef TARNIX_ACCOUNTDB_GSENT_H
#define TARNIX_ACCOUNTDB_GSENT_H

#include <gshadow.h>
#include <stdio.h>

// Declared by <gshadow.h> with C linkage:
//   setsgent, endsgent, getsgent, getsgnam, fgetsgent, sgetsgent, putsgent.

// Appends the elements of one comma-separated field to `array`, whose
// current number of entries is *count; returns the array or null.
char** split_sg_list(char* text, char** array, size_t* count);

#endif  // TARNIX_ACCOUNTDB_GSENT_H
