/*
 * Translates a host command into a ProgramRun, runs it to its end and reduces the result to a
 * CommandOutcome. A deadline, a stop and a failed start are kept apart in that outcome, so that
 * callers can word each of them differently in their messages.
 */
#include "nfs/host_command.h"

#include "common/child_program.h"

namespace korvax::data {

CommandOutcome runHostCommand(const std::vector<std::string>& argv, CommandOutput output,
                              size_t max_output, const std::function<bool()>& stop) {
    CommandOutcome outcome;
    ProgramRun run;
    run.args = argv;
    run.output = output == CommandOutput::kDiscard  ? ProgramOutput::kDiscarded
                 : output == CommandOutput::kStdout ? ProgramOutput::kStdoutCaptured
                                                    : ProgramOutput::kCaptured;
    run.max_output = max_output;
    run.time_limit_seconds = programStepTimeLimit(kHostCommandTimeLimit);
    run.stop = stop;
    ProgramResult ran = runProgram(run);
    outcome.started = ran.started;
    outcome.timed_out = ran.timed_out;
    outcome.stopped = ran.stopped;
    if (ran.started && !ran.stopped) {
        // A stopped program keeps the default of -1, and a signal or the deadline gives -1 as
        // well, so succeeded() cannot be true for a program that was cut off.
        outcome.exit_status = ran.signal != 0 || ran.timed_out ? -1 : ran.exit_status;
    }
    outcome.output = std::move(ran.output);
    if (!ran.started && !ran.stopped && ran.found) {
        outcome.start_failure = programEndText(ran, 0);
        outcome.start_may_retry = programStartMayBeRetried(ran);
    }
    return outcome;
}

std::string unendedText(const CommandOutcome& outcome) {
    if (outcome.timed_out) {
        return "did not end within " + std::to_string(programStepTimeLimit(kHostCommandTimeLimit)) +
               " s";
    }
    return outcome.stopped ? "was stopped" : "";
}

}  // namespace korvax::data
