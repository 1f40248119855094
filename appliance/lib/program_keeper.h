/* What the program runner (exec.cc) and the keeper of each run
   (program_keeper.c, an executable of its own) agree on. C, since the
   keeper is: it loads nothing but the C library. */
#ifndef QUOR_APPLIANCE_PROGRAM_KEEPER_H
#define QUOR_APPLIANCE_PROGRAM_KEEPER_H

/* The keeper's file, in this folder beside the library that starts it. */
#define QUOR_KEEPER_FOLDER "quor"
#define QUOR_KEEPER_NAME "program-keeper"

/* The keeper is started as
     program-keeper DEADLINE PATH ARGV0 [ARG...]
   DEADLINE being the run's end in milliseconds of CLOCK_MONOTONIC, with
   standard input /dev/null, standard output and error the run's output
   pipe, and no other descriptor but these two: */
enum {
  kKeeperLifeFd = 3,   /* hangs up when the starting process is gone */
  kKeeperResultFd = 4, /* where the keeper reports, once */
};

/* What the keeper reports; a program whose exec failed reports first. */
enum KeeperOutcome { kKeeperEnded, kKeeperTimedOut, kKeeperHostGone, kKeeperExecFailed, kKeeperNoFork };
struct KeeperReport {
  int outcome; /* a KeeperOutcome */
  int code;    /* CLD_EXITED and the like, or errno */
  int status;  /* exit status or signal */
};

#endif /* QUOR_APPLIANCE_PROGRAM_KEEPER_H */
