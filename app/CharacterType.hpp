// A UTF-8 character type for Qt in every locale, so that dead keys and Compose compose in 8-bit
// locales too.
#pragma once

namespace tilemint {

// Before the QApplication is made: when the locale the environment gives the character type (LC_ALL,
// else LC_CTYPE, else LANG; "C" when none is set) is not UTF-8, sets LC_CTYPE to the same locale in
// UTF-8 ("de_DE.ISO-8859-15" and "de_DE@euro" become "de_DE.UTF-8") when the system has it, else to
// C.UTF-8. Every other category keeps the user's locale: a LC_ALL is moved to LANG, and the LC_*
// variables it overrode are dropped. Qt itself switches the process's character type to UTF-8 and
// takes file names and strerror texts as UTF-8 in every locale; what this adds is the environment
// Qt's Compose table is chosen by (the table of an 8-bit locale does not load), which the service it
// may start inherits too. Changes nothing when the locale is UTF-8 already, or when no UTF-8 locale
// exists at all. Never fails.
void UseUtf8CharacterType() noexcept;

}  // namespace tilemint
