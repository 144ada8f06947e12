import type { AppExtension } from "../../shared/extensions";
import { SearchField } from "./SearchField";

const search: AppExtension = {
  headerItems: [SearchField],
};

export default search;
