import "./styles.css";
import { logUnhandledRejections, mountPage } from "./root";

logUnhandledRejections();
mountPage();
