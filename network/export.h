// What the module exports; everything else is hidden.
#ifndef QUOR_NETWORK_EXPORT_H
#define QUOR_NETWORK_EXPORT_H

#define NET_API __attribute__((visibility("default")))

#endif  // QUOR_NETWORK_EXPORT_H
