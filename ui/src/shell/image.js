// Images held by the shell; the page knows one by its resource id.
import { invoke_command } from "./core.js";

function byte_list(bytes) {
  if (bytes instanceof ArrayBuffer) return Array.from(new Uint8Array(bytes));
  if (ArrayBuffer.isView(bytes)) {
    return Array.from(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength));
  }
  return Array.from(bytes);
}

export class Image {
  constructor(rid) {
    this.rid = rid;
  }

  // rgba: width × height × 4 bytes.
  static async new(rgba, width, height) {
    return new Image(await invoke_command("plugin:image|new", { rgba: byte_list(rgba), width, height }));
  }

  // bytes: an encoded image file (PNG, ICO).
  static async from_bytes(bytes) {
    return new Image(await invoke_command("plugin:image|from_bytes", { bytes: byte_list(bytes) }));
  }

  async rgba() {
    return new Uint8Array(await invoke_command("plugin:image|rgba", { rid: this.rid }));
  }

  size() {
    return invoke_command("plugin:image|size", { rid: this.rid });
  }

  close() {
    return invoke_command("plugin:resources|close", { rid: this.rid });
  }
}

// The shell takes an image as its resource id, as the bytes of a file, or as a path.
export function image_arg(value) {
  if (value instanceof Image) return value.rid;
  if (typeof value === "string") return value;
  return byte_list(value);
}
