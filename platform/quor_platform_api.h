// What the platform library exports: every declaration of the platform
// headers carries QUOR_PLATFORM_API; the library hides everything else.
#ifndef QUOR_PLATFORM_API_H
#define QUOR_PLATFORM_API_H

#define QUOR_PLATFORM_API __attribute__((visibility("default")))

#endif  // QUOR_PLATFORM_API_H
