// What a call to the back end rejects with when no answer of the command's
// own came: the back end could not be reached, or went away before it
// answered (a restart that replaced the program, a crash). Kept apart from
// the bridge so that code reading it does not need the bridge itself.

export class ConnectionLost extends Error {
  /// `message`: the browser's own words for the failure.
  constructor(message: string) {
    super(message);
    this.name = "ConnectionLost";
  }
}
